// libFuzzer target for the filter-expression interpreter. The input is a
// 16-bit length, that many bytes of filter byte code, and the bytes of one
// record (fields of every type, then one null byte per field). A buffer the
// check refuses must be refused with 15498; a buffer it accepts must
// evaluate on the record without a malformed-buffer error. The same bytes
// are also read as a descriptor stream block.
#include "nxsdFilterEngineSimpleExpression.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "../engine/dictionary/FilterTestSupport.h"
#include "IcuCodePages.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsdTypes.h"

namespace {

using namespace nx;
using nx::test::TTestFieldsSource;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// One field of each type (and one of a type the engine does not know),
// packed as a fields descriptor packs them.
TTestFieldsSource& Source() {
  static TTestFieldsSource source = [] {
    const struct {
      TnxFieldType Type;
      int32_t Units;
      int32_t Length;
    } layout[] = {
        {nxtBoolean, 0, 1},      {nxtChar, 1, 1},        {nxtWideChar, 1, 2},
        {nxtByte, 3, 1},         {nxtWord16, 5, 2},      {nxtWord32, 10, 4},
        {nxtInt8, 3, 1},         {nxtInt16, 5, 2},       {nxtInt32, 10, 4},
        {nxtInt64, 20, 8},       {nxtAutoInc, 10, 4},    {nxtSingle, 0, 4},
        {nxtDouble, 0, 8},       {nxtExtended, 0, 10},   {nxtCurrency, 20, 8},
        {nxtDate, 0, 4},         {nxtTime, 0, 4},        {nxtDateTime, 0, 8},
        {nxtInterval, 0, 8},     {nxtBlob, 0, 8},        {nxtBlobMemo, 0, 8},
        {nxtBlobGraphic, 0, 8},  {nxtByteArray, 8, 8},   {nxtShortString, 8, 9},
        {nxtNullString, 8, 9},   {nxtWideString, 8, 18}, {nxtRecRev, 10, 4},
        {nxtGuid, 0, 16},        {nxtBCD, 20, 8},        {nxtBlobWideMemo, 0, 8},
        {nxtFmtBCD, 10, 7},      {static_cast<TnxFieldType>(77), 4, 4},
    };
    TTestFieldsSource s;
    for (const auto& l : layout) s.Add("F", l.Type, l.Units, l.Length);
    return s;
  }();
  return source;
}

void Expression(const uint8_t* data, size_t size, const std::vector<uint8_t>& record) {
  TTestFieldsSource& source = Source();
  const bool valid = nxIsValidFilterExpression(data, size);
  std::unique_ptr<TnxSimpleExpressionFilterDescriptor> descriptor;
  try {
    descriptor = TnxSimpleExpressionFilterDescriptor::CreateFromExpression(data, size);
  } catch (const EnxSimpleExpressionFilterDescriptorException& e) {
    if (valid || e.ErrorCode() != nxeIncompatibleStream) Fail("check and descriptor disagree");
    return;
  }
  if (!valid) Fail("a refused buffer made a descriptor");
  TnxSimpleExpressionFilterEngine engine(descriptor.get(), &source);
  engine.Activate(nullptr);
  try {
    engine.Evaluate(record.data());
  } catch (const EnxBaseFilterEngineException&) {
    Fail("a checked buffer failed in the interpreter");
  }
}

void StreamBlock(const uint8_t* data, size_t size) {
  TnxMemoryStream stream;
  if (size > 0) stream.WriteBuffer(data, int64_t(size));
  stream.SetPosition(0);
  try {
    auto descriptor = TnxSimpleExpressionFilterDescriptor::CreateInstanceFromStream(stream);
    // What was read must write back and read again to the same thing.
    auto* simple = static_cast<TnxSimpleExpressionFilterDescriptor*>(descriptor.get());
    TnxMemoryStream again;
    if (simple->WriteToStream(again) != 0) Fail("a read block cannot be written");
    again.SetPosition(0);
    auto back = TnxSimpleExpressionFilterDescriptor::CreateInstanceFromStream(again);
    auto* simpleBack = static_cast<TnxSimpleExpressionFilterDescriptor*>(back.get());
    if (simpleBack->Expression() != simple->Expression() || simpleBack->Text() != simple->Text())
      Fail("round trip changed the block");
  } catch (const EnxSimpleExpressionFilterDescriptorException& e) {
    if (e.ErrorCode() != nxeIncompatibleStream) Fail("stream refused with another code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool codePage = SetDefaultCodePage(1252);
  (void)codePage;
  uint16_t exprLength = 0;
  if (size >= 2) std::memcpy(&exprLength, data, 2);
  const size_t rest = size >= 2 ? size - 2 : 0;
  const size_t exprBytes = std::min<size_t>(exprLength, rest);
  const uint8_t* expr = data + (size >= 2 ? 2 : size);
  std::vector<uint8_t> record(Source().RecordLength(), 0);
  const size_t recordBytes = std::min(record.size(), rest - exprBytes);
  if (recordBytes > 0) std::memcpy(record.data(), expr + exprBytes, recordBytes);
  // The expression in a buffer of its own size, so that ASan sees every
  // read past it.
  const std::vector<uint8_t> exprCopy(expr, expr + exprBytes);
  Expression(exprCopy.data(), exprCopy.size(), record);
  StreamBlock(data, size);
  return 0;
}
