// libFuzzer target for the fields block of the dictionary stream: arbitrary
// bytes are read as a fields descriptor's block. Reading may fail only with
// the class library's exceptions. A block that reads must describe records
// that every record routine stays inside (the record buffer is allocated to
// the exact record length at an odd address, so ASan sees any byte
// outside), and must survive being written and read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "SysUtils.h"
#include "nxllStreams.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryRegistration.h"

namespace {

using namespace nx;

// The root a fields descriptor asks for item IDs and the version.
class TFuzzDictionary : public TnxDictionaryItem,
                        public InxDictionaryRoot,
                        public InxDictionaryVersion {
  NX_DICTIONARY_ITEM_CLASS(TFuzzDictionary, EnxDataDictionaryException)

public:
  explicit TFuzzDictionary(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  uint32_t NextItemID() override { return ++FCounter; }
  int32_t GetUsableBlockSize(uint8_t code) override { return 4096 << code; }
  int32_t GetDictionaryVersion() const override { return Version; }

  int32_t Version = nxDictionaryVersionCurrent;

private:
  uint32_t FCounter = 0;
};
NX_DEFINE_ITEM_CLASS(TFuzzDictionary, TnxDictionaryItem, "TFuzzDictionary", nullptr)

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Records longer than this are not exercised (the allocation would
// dominate the run); their layout was checked all the same.
constexpr int32_t kMaxExercisedRecord = 1 << 20;

void Exercise(TnxFieldsDescriptor& fields) {
  const int32_t length = fields.GetRecordLength();
  if (length <= 0 || length > kMaxExercisedRecord) return;
  std::unique_ptr<uint8_t[]> storage(new uint8_t[static_cast<size_t>(length) + 1]);
  uint8_t* const record = storage.get() + 1;
  fields.InitRecord(record);

  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const TnxFieldDescriptor& field = fields.Field(i);
    if (!fields.IsFieldNull(i, record)) Fail("a new record has a field that is not null");
    const std::vector<uint8_t> source(static_cast<size_t>(field.fdLength()), 0x5A);
    fields.WriteFieldData(i, record, source.data());

    uint16_t type = 0, units = 0;
    bool isNull = true;
    const uint8_t* data = nullptr;
    if (!fields.GetFieldDataInfo(i, record, type, units, isNull, data) || isNull)
      Fail("written field not readable");
    // A short string reports its length byte, cut to the field.
    const size_t touched = type == nxtShortString ? units : static_cast<size_t>(field.fdLength());
    unsigned sum = 0;
    for (size_t k = 0; k < touched; ++k) sum += data[k];
    (void)sum;

    Variant value;
    try {
      fields.GetFieldValue(record, i, value);
      fields.SetFieldValue(record, i, value);
      fields.SetFieldValue(record, i, Variant(u"12"));
    } catch (const Exception&) {
      // Bytes that are no value of the type, or a value the type refuses.
    }
    fields.SetFieldNull(i, record, true);
  }
}

void RoundTrip(TFuzzDictionary& dictionary, const TnxFieldsDescriptor& fields) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    fields.WriteToWriter(writer, nxDictionaryTargetCurrent);
  }
  stream.Seek(0, soFromBeginning);
  auto copy = TnxFieldsDescriptor::Create(&dictionary);
  TnxReader reader(stream);
  copy->ReadFromReader(reader);
  if (!copy->IsEqual(fields)) Fail("fields block changed on its way through the stream");
}

struct TRegistered {
  TRegistered() { nxRegisterDictionary(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TRegistered registered;
  // The first byte picks the dictionary version that places the flags.
  const int32_t version = size > 0 && (data[0] & 1) ? 1 : nxDictionaryVersionCurrent;
  if (size > 0) {
    ++data;
    --size;
  }
  TFuzzDictionary dictionary(nullptr);
  dictionary.Version = version;
  auto fields = TnxFieldsDescriptor::Create(&dictionary);
  try {
    TnxStaticMemoryStream stream(static_cast<const void*>(data), static_cast<int64_t>(size));
    TnxReader reader(stream);
    fields->ReadFromReader(reader);
  } catch (const Exception&) {
    return 0;
  }
  Exercise(*fields);
  try {
    fields->Validate();
  } catch (const Exception&) {
  }
  RoundTrip(dictionary, *fields);
  return 0;
}
