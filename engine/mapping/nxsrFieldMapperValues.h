// Field bytes as C++ values for the mapper families: unaligned loads and
// stores, the C++ type of each integer and floating-point field type, and
// the choice between a converter's checked and best-fit forms.
#pragma once

#include <cstring>
#include <limits>
#include <type_traits>

#include "Extended.h"
#include "nxllTypes.h"
#include "nxsdTypes.h"
#include "nxsrFieldMapper.h"

namespace nx::mapper_detail {

template <class T>
T Load(const void* p) noexcept {
  return nxLoadUnaligned<T>(p);
}

template <class T>
void Store(void* p, T v) noexcept {
  nxStoreUnaligned<T>(p, v);
}

// Floating-point fields: float, double, or long double for nxtExtended
// (ten bytes).
template <class F>
constexpr int kFloatWidth = std::is_same_v<F, long double> ? ExtendedSize : int(sizeof(F));

template <class F>
long double LoadFloat(const void* p) noexcept {
  if constexpr (std::is_same_v<F, long double>)
    return ReadExtended(p);
  else
    return Load<F>(p);
}

template <class F>
void StoreFloat(void* p, F v) noexcept {
  if constexpr (std::is_same_v<F, long double>)
    WriteExtended(p, v);
  else
    Store<F>(p, v);
}

template <class D>
using Lim = std::numeric_limits<D>;

// The converter of an integer target type T, made by Make.template
// operator()<D>() for its C++ type D; none for other types.
template <class TMake>
TnxFieldConvertProc ForIntegerTarget(TnxFieldType type, TMake&& make) {
  switch (type) {
    case nxtByte: return make.template operator()<uint8_t>();
    case nxtWord16: return make.template operator()<uint16_t>();
    case nxtWord32:
    case nxtAutoInc:
    case nxtRecRev: return make.template operator()<uint32_t>();
    case nxtInt8: return make.template operator()<int8_t>();
    case nxtInt16: return make.template operator()<int16_t>();
    case nxtInt32: return make.template operator()<int32_t>();
    case nxtInt64: return make.template operator()<int64_t>();
    default: return nullptr;
  }
}

// The same for the floating-point targets.
template <class TMake>
TnxFieldConvertProc ForFloatTarget(TnxFieldType type, TMake&& make) {
  switch (type) {
    case nxtSingle: return make.template operator()<float>();
    case nxtDouble: return make.template operator()<double>();
    case nxtExtended: return make.template operator()<long double>();
    default: return nullptr;
  }
}

// A converter's pair: the checked one, or the best-fit one.
template <template <bool> class TProc>
TnxFieldConvertProc Pick(bool bestFit) {
  return bestFit ? &TProc<false>::Convert : &TProc<true>::Convert;
}

template <size_t Width>
TnxErrorCode CopyBytes(const void*, const void* source, void* target) {
  std::memcpy(target, source, Width);
  return 0;
}

}  // namespace nx::mapper_detail
