// libFuzzer target for SQL filters and CHECK conditions. The input, read as
// UTF-16 text (odd last byte dropped), is compiled as a filter over a small
// fields source and as a record-level and a field-level CHECK over the same
// layout, and each is evaluated on three records with NULLs among them.
// Compile and evaluation failures are std::exceptions with a message; a
// crash, a leak or anything else thrown is a find.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "../engine/dictionary/FilterTestSupport.h"
#include "SqlFuzzSupport.h"
#include "nxsqlCheckStatement.h"
#include "nxsqlFilterStatement.h"
#include "nxsrDataDictionary.h"

namespace {

using namespace nx;

[[noreturn]] void FilterFuzzFail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The test source's layout (packed fields, then a null byte per field),
// whose values are read from the record as they stand.
class TFilterFuzzSource : public test::TTestFieldsSource {
public:
  void GetFieldValue(const void* record, int32_t fieldIndex, Variant& value) override {
    uint16_t type = 0, units = 0;
    bool isNull = true;
    const uint8_t* data = nullptr;
    value = Variant::Null();
    if (!GetFieldDataInfo(fieldIndex, record, type, units, isNull, data) || isNull) return;
    switch (type) {
      case nxtInt32: {
        int32_t v = 0;
        std::memcpy(&v, data, 4);
        value = Variant(v);
        break;
      }
      case nxtDouble: {
        double v = 0;
        std::memcpy(&v, data, 8);
        value = Variant(v);
        break;
      }
      case nxtNullString:
        value = Variant(std::string(reinterpret_cast<const char*>(data),
                                    strnlen(reinterpret_cast<const char*>(data), 8)));
        break;
      default: break;
    }
  }
};

struct TFilterFuzzWorld {
  TFilterFuzzWorld() {
    nxfuzz::StartSqlEngine();
    Source.Add("A", nxtInt32, 10, 4);
    Source.Add("B", nxtNullString, 8, 9);
    Source.Add("C", nxtDouble, 0, 8);
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = Dictionary->FieldsDescriptor();
    f.AddField("A", "", nxtInt32, 0, 0, false);
    f.AddField("B", "", nxtNullString, 8, 0, false);
    f.AddField("C", "", nxtDouble, 0, 0, false);
    f.AddField("M", "", nxtBlobMemo, 0, 0, false);
    Dictionary->CreateBlobDescriptor();
    Dictionary->CheckValid(true);
    const int32_t as[] = {7, -3, 0};
    const char* const bs[] = {"seven", "", nullptr};
    const double cs[] = {7.5, -1e300, 0};
    for (int r = 0; r < 3; ++r) {
      test::TBytes record = Source.NewRecord();
      Source.SetBytes(record, 0, test::BytesOf(as[r]));
      if (bs[r]) Source.SetBytes(record, 1, test::TBytes(bs[r], bs[r] + std::strlen(bs[r]) + 1));
      Source.SetNull(record, 1, !bs[r]);
      Source.SetBytes(record, 2, test::BytesOf(cs[r]));
      Source.SetNull(record, 2, r == 2);
      Records.push_back(record);

      std::vector<uint8_t> row(size_t(f.GetRecordLength()));
      f.InitRecord(row.data());
      f.WriteFieldData(0, row.data(), &as[r]);
      if (bs[r]) {
        char text[9] = {};
        std::strncpy(text, bs[r], 8);
        f.WriteFieldData(1, row.data(), text);
      }
      if (r != 2) f.WriteFieldData(2, row.data(), &cs[r]);
      Rows.push_back(row);
    }
  }
  TFilterFuzzSource Source;
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::vector<test::TBytes> Records;
  std::vector<std::vector<uint8_t>> Rows;
};

// Runs Work; an std::exception must carry a message, nothing else may be
// thrown.
template <class TWork>
void FilterFuzzGuarded(TWork&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    if (!*e.what()) FilterFuzzFail("a failure without a message");
  } catch (...) {
    FilterFuzzFail("something else than an exception was thrown");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFilterFuzzWorld world;
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);

  FilterFuzzGuarded([&] {
    TnxSqlFilterStatement filter(&world.Source, text);
    for (const test::TBytes& record : world.Records)
      FilterFuzzGuarded([&] { filter.Evaluate(record.data()); });
  });
  TnxFieldsDescriptor& fields = world.Dictionary->FieldsDescriptor();
  for (TnxFieldDescriptor* field : {static_cast<TnxFieldDescriptor*>(nullptr), &fields.Field(0)}) {
    FilterFuzzGuarded([&] {
      TnxSqlCheckStatement check(fields, text, nullptr, field);
      const void* previous = nullptr;
      for (const auto& row : world.Rows) {
        const int32_t index = field ? field->FieldNumber() : 0;
        const void* value = field ? fields.GetFieldDataAddress(index, row.data()) : nullptr;
        const void* oldValue =
            field && previous ? fields.GetFieldDataAddress(index, previous) : nullptr;
        FilterFuzzGuarded([&] { check.Check(oldValue, previous, value, row.data()); });
        previous = row.data();
      }
    });
  }
  if (world.Source.Refs != 0) FilterFuzzFail("the filter kept a reference to its source");
  return 0;
}
