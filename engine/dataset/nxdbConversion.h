// Field-buffer conversion: the converters between a field's bytes in an
// engine record and the class library's native field buffer (platform/DB.h),
// and the field definitions and parameter types that go with them.
//
// A dataset asks for one pair of converters per field when it opens and
// calls them on every field read and write, so a converter is a plain
// routine and its receiver, chosen once: no allocation and no virtual call
// per value. A converter answers 0, or a result code with its text left as
// the thread's last error (Convert raises it naming the field); a refused
// value leaves the target untouched.
//
// One class object per mapper class carries the class operations. The
// classes are registered by engine type and by platform type in the
// dataset folder's start-up step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "DB.h"
#include "nxdbBase.h"
#include "nxllClasses.h"
#include "nxllMemoryManager.h"
#include "nxllTypes.h"
#include "nxsdTypes.h"

namespace nx {

class TnxFieldDescriptor;
class TnxBaseVclFieldMapper;

// (receiver, source bytes, target bytes) -> result code.
using TnxVclFieldConvertProc = TnxErrorCode (*)(const void* receiver, const void* source,
                                                void* dest);

// Raises the failure a converter answered, naming Field (nullptr: none).
[[noreturn]] void nxRaiseVclFieldConvertError(const InxNamedComponent* field,
                                              TnxErrorCode code);

struct TnxVclFieldConverter {
  TnxVclFieldConvertProc Proc = nullptr;
  const void* Data = nullptr;

  bool Assigned() const noexcept { return Proc != nullptr; }
  explicit operator bool() const noexcept { return Assigned(); }
  void Clear() noexcept { *this = {}; }
  TnxErrorCode operator()(const void* source, void* dest) const {
    return Proc(Data, source, dest);
  }
  void Convert(const void* source, void* dest, const InxNamedComponent* field) const {
    if (const TnxErrorCode code = Proc(Data, source, dest))
      nxRaiseVclFieldConvertError(field, code);
  }
};

// Class object of the mapper classes: the class operations.
class TnxVclFieldMapperClass : public TnxClass {
public:
  virtual TnxFieldType EngineFieldType() const noexcept = 0;
  // Adds to Attributes; sets DataType and Size.
  virtual void GetFieldDefInfo(TnxFieldDescriptor& field, TFieldType& dataType,
                               TFieldAttributes& attributes, int32_t& size) const = 0;
  // Fills both converters; answers the object that receives them (the
  // caller keeps it as long as the converters), or nothing for a class
  // whose converters need no state.
  virtual std::unique_ptr<TnxBaseVclFieldMapper> CreateConverters(
      TnxFieldDescriptor& field, TnxVclFieldConverter& toPlatform,
      TnxVclFieldConverter& toEngine) const = 0;
  // The engine type and record length of a parameter of the platform type.
  virtual void GetParamEngineType(TFieldType dataType, int32_t size, int32_t& length,
                                  TnxFieldType& engineType) const = 0;
  virtual TFieldType GetPlatformFieldType() const noexcept = 0;

  template <class T>
  class Of;
};

class TnxBaseVclFieldMapper : public TnxObject {
public:
  using TnxSelf = TnxBaseVclFieldMapper;
  using TClass = TnxVclFieldMapperClass;
  static constexpr std::string_view StaticClassName = "TnxBaseVclFieldMapper";
  virtual std::string ClassName() const { return std::string(StaticClassName); }

  static constexpr TFieldType PlatformType = ftUnknown;

  // Remembers a string field's Transliterate flag (the field owns it and
  // outlives the converters); nullptr for other fields. Unbound string
  // converters translate. Empty here.
  virtual void BindField(const bool* transliterate);
  void BindField(TField& field) { BindField(&field.Transliterate); }

  // Both converters cleared; none for a hidden field or a type without a
  // class; else the class of the field's type makes them.
  static std::unique_ptr<TnxBaseVclFieldMapper> CreateFieldConverters(
      TnxFieldDescriptor& field, TnxVclFieldConverter& toPlatform,
      TnxVclFieldConverter& toEngine);
  // All cleared first; hidden fields get faHiddenCol and faReadonly,
  // required ones faRequired; ftUnknown: no platform representation.
  static void GetFieldInfo(TnxFieldDescriptor& field, TFieldType& dataType, int32_t& size,
                           TFieldAttributes& attributes);
  // The engine type and record length for a parameter; false (both 0)
  // when no class serves the platform type.
  static bool GetParamInfo(TFieldType dataType, int32_t size, TnxFieldType& engineType,
                           int32_t& length);
};

// The record length of an engine type of the given units.
int32_t nxVclParamLength(TnxFieldType engineType, int32_t units) noexcept;

// Converters that leave the engine's bytes as they are, so a field may
// read them in place: the bytes an engine-to-platform converter copies
// unchanged when copying is all it does, else 0.
size_t nxVclPlainCopySize(const TnxVclFieldConverter& toPlatform) noexcept;
// The units of null-terminated text that the converter copies without
// translation or padding (the platform reads it up to its 0 within the
// units, as the converter does); -1 for any other converter.
int32_t nxVclPlainTextUnits(const TnxVclFieldConverter& toPlatform) noexcept;

// ----------------------------------------------------------- static classes

class TnxStaticVclFieldMapper : public TnxBaseVclFieldMapper {
public:
  static constexpr int32_t PlatformSize = 0;
  static constexpr TFieldAttributes Attributes = 0;

  template <class T>
  static void DoGetFieldDefInfo(TnxFieldDescriptor&, TFieldType& dataType,
                                TFieldAttributes& attributes, int32_t& size) {
    dataType = T::PlatformType;
    size = T::PlatformSize;
    attributes |= T::Attributes;
  }
  template <class T>
  static std::unique_ptr<TnxBaseVclFieldMapper> DoCreateConverters(
      const TnxVclFieldMapperClass& cls, TnxFieldDescriptor&, TnxVclFieldConverter& toPlatform,
      TnxVclFieldConverter& toEngine) {
    toPlatform = {&T::EngineToPlatform, &cls};
    toEngine = {&T::PlatformToEngine, &cls};
    return nullptr;
  }
  template <class T>
  static void DoGetParamEngineType(TFieldType, int32_t, int32_t& length,
                                   TnxFieldType& engineType) {
    engineType = T::EngineType;
    length = nxVclParamLength(engineType, 0);
  }
};

// A static mapper class: its types, platform size and two converters.
#define NX_VCL_STATIC_MAPPER(Name, Base, Engine, Platform, Size)                    \
  class Name : public Base {                                                        \
    NX_PERSISTENT_CLASS(Name, #Name)                                                \
    static constexpr TnxFieldType EngineType = Engine;                              \
    static constexpr TFieldType PlatformType = Platform;                            \
    static constexpr int32_t PlatformSize = Size;                                   \
    static TnxErrorCode EngineToPlatform(const void*, const void* source, void* dest); \
    static TnxErrorCode PlatformToEngine(const void*, const void* source, void* dest); \
  };
// One that keeps its base's converters.
#define NX_VCL_STATIC_MAPPER_OF(Name, Base, Engine, Platform, Size) \
  class Name : public Base {                                        \
    NX_PERSISTENT_CLASS(Name, #Name)                                \
    static constexpr TnxFieldType EngineType = Engine;              \
    static constexpr TFieldType PlatformType = Platform;            \
    static constexpr int32_t PlatformSize = Size;                   \
  };

NX_VCL_STATIC_MAPPER(TnxBooleanVclFieldMapper, TnxStaticVclFieldMapper, nxtBoolean, ftBoolean, 0)
class TnxBaseCharVclFieldMapper : public TnxStaticVclFieldMapper {};
NX_VCL_STATIC_MAPPER(TnxAnsiCharVclFieldMapper, TnxBaseCharVclFieldMapper, nxtChar, ftString, 1)
NX_VCL_STATIC_MAPPER(TnxWideCharVclFieldMapper, TnxBaseCharVclFieldMapper, nxtWideChar,
                     ftWideString, 1)
NX_VCL_STATIC_MAPPER(TnxByte8VclFieldMapper, TnxStaticVclFieldMapper, nxtByte, ftWord, 0)
NX_VCL_STATIC_MAPPER(TnxWord16VclFieldMapper, TnxStaticVclFieldMapper, nxtWord16, ftWord, 0)
NX_VCL_STATIC_MAPPER(TnxWord32VclFieldMapper, TnxStaticVclFieldMapper, nxtWord32, ftInteger, 0)
NX_VCL_STATIC_MAPPER_OF(TnxAutoIncVclFieldMapper, TnxWord32VclFieldMapper, nxtAutoInc,
                        ftAutoInc, 0)
class TnxRecRevVclFieldMapper : public TnxWord32VclFieldMapper {
  NX_PERSISTENT_CLASS(TnxRecRevVclFieldMapper, "TnxRecRevVclFieldMapper")
  static constexpr TnxFieldType EngineType = nxtRecRev;
  static constexpr TFieldType PlatformType = ftInteger;
  static constexpr TFieldAttributes Attributes = FieldAttr(faReadonly);
  // 10502 "RecRev fields are read-only".
  static TnxErrorCode PlatformToEngine(const void*, const void* source, void* dest);
};
NX_VCL_STATIC_MAPPER(TnxInt8VclFieldMapper, TnxStaticVclFieldMapper, nxtInt8, ftSmallint, 0)
NX_VCL_STATIC_MAPPER(TnxInt16VclFieldMapper, TnxStaticVclFieldMapper, nxtInt16, ftSmallint, 0)
NX_VCL_STATIC_MAPPER(TnxInt32VclFieldMapper, TnxStaticVclFieldMapper, nxtInt32, ftInteger, 0)
NX_VCL_STATIC_MAPPER(TnxInt64VclFieldMapper, TnxStaticVclFieldMapper, nxtInt64, ftLargeint, 0)
// BLOB fields hand over the 8-byte BLOB number.
class TnxBaseBlobVclFieldMapper : public TnxInt64VclFieldMapper {};
NX_VCL_STATIC_MAPPER_OF(TnxBlobVclFieldMapper, TnxBaseBlobVclFieldMapper, nxtBlob, ftBlob, 0)
NX_VCL_STATIC_MAPPER_OF(TnxMemoVclFieldMapper, TnxBaseBlobVclFieldMapper, nxtBlobMemo, ftMemo, 0)
NX_VCL_STATIC_MAPPER_OF(TnxWideMemoVclFieldMapper, TnxMemoVclFieldMapper, nxtBlobWideMemo,
                        ftMemo, 0)
NX_VCL_STATIC_MAPPER_OF(TnxGraphicVclFieldMapper, TnxBaseBlobVclFieldMapper, nxtBlobGraphic,
                        ftGraphic, 0)
class TnxBaseFloatVclFieldMapper : public TnxStaticVclFieldMapper {};
NX_VCL_STATIC_MAPPER(TnxSingleVclFieldMapper, TnxBaseFloatVclFieldMapper, nxtSingle, ftFloat, 0)
NX_VCL_STATIC_MAPPER(TnxDoubleVclFieldMapper, TnxBaseFloatVclFieldMapper, nxtDouble, ftFloat, 0)
NX_VCL_STATIC_MAPPER(TnxExtendedVclFieldMapper, TnxBaseFloatVclFieldMapper, nxtExtended,
                     ftFloat, 0)
NX_VCL_STATIC_MAPPER(TnxCurrencyVclFieldMapper, TnxStaticVclFieldMapper, nxtCurrency,
                     ftCurrency, 0)
NX_VCL_STATIC_MAPPER(TnxGuidVclFieldMapper, TnxStaticVclFieldMapper, nxtGuid, ftGuid,
                     NativeGuidLength)
NX_VCL_STATIC_MAPPER(TnxDateVclFieldMapper, TnxStaticVclFieldMapper, nxtDate, ftDate, 0)
NX_VCL_STATIC_MAPPER(TnxTimeVclFieldMapper, TnxStaticVclFieldMapper, nxtTime, ftTime, 0)
NX_VCL_STATIC_MAPPER(TnxBaseDateTimeVclFieldMapper, TnxStaticVclFieldMapper, nxtDateTime,
                     ftDateTime, 0)
NX_VCL_STATIC_MAPPER_OF(TnxDateTimeVclFieldMapper, TnxBaseDateTimeVclFieldMapper, nxtDateTime,
                        ftDateTime, 0)
NX_VCL_STATIC_MAPPER_OF(TnxIntervalVclFieldMapper, TnxBaseDateTimeVclFieldMapper, nxtInterval,
                        ftDateTime, 0)

// ----------------------------------------------------- instantiated classes

class TnxInstantiatedVclFieldMapper : public TnxBaseVclFieldMapper {};

class TnxBcdVclFieldMapper : public TnxInstantiatedVclFieldMapper {
  NX_PERSISTENT_CLASS(TnxBcdVclFieldMapper, "TnxBcdVclFieldMapper")
  static constexpr TnxFieldType EngineType = nxtBCD;
  static constexpr TFieldType PlatformType = ftBCD;

  // Precision = the field's units, decimals its decimals; precision 0
  // keeps decimals 1..4 (else 4) and takes 16 + decimals.
  explicit TnxBcdVclFieldMapper(TnxFieldDescriptor& field);

  int32_t Precision() const noexcept { return FPrecision; }
  int32_t Decimals() const noexcept { return FDecimals; }
  bool NeedsRescale() const noexcept { return FNeedsRescale; }

  static TnxErrorCode EngineToPlatform(const void* self, const void* source, void* dest);
  // Rescaled first unless the field is (20, 4); 9985 for a value the
  // field or currency cannot hold.
  static TnxErrorCode PlatformToEngine(const void* self, const void* source, void* dest);

  // The platform size of a BCD definition is its decimals.
  template <class T>
  static void DoGetFieldDefInfo(TnxFieldDescriptor& field, TFieldType& dataType,
                                TFieldAttributes&, int32_t& size) {
    dataType = T::PlatformType;
    size = T(field).Decimals();
  }
  template <class T>
  static std::unique_ptr<TnxBaseVclFieldMapper> DoCreateConverters(
      const TnxVclFieldMapperClass&, TnxFieldDescriptor& field,
      TnxVclFieldConverter& toPlatform, TnxVclFieldConverter& toEngine) {
    auto mapper = std::make_unique<T>(field);
    toPlatform = {&T::EngineToPlatform, mapper.get()};
    toEngine = {&T::PlatformToEngine, mapper.get()};
    return mapper;
  }
  template <class T>
  static void DoGetParamEngineType(TFieldType, int32_t, int32_t& length,
                                   TnxFieldType& engineType) {
    engineType = T::EngineType;
    length = nxVclParamLength(engineType, 0);
  }

private:
  int32_t FPrecision;
  int32_t FDecimals;
  bool FNeedsRescale;
};

// --------------------------------------------------- variable-size classes

class TnxVariableSizeVclFieldMapper : public TnxBaseVclFieldMapper {
public:
  explicit TnxVariableSizeVclFieldMapper(int32_t units) noexcept
      : FUnits(units > 0 ? units : 0) {}
  int32_t Units() const noexcept { return FUnits; }
  static int32_t UnitsFromSize(int32_t size) noexcept { return size; }

  template <class T>
  static void DoGetFieldDefInfo(TnxFieldDescriptor& field, TFieldType& dataType,
                                TFieldAttributes& attributes, int32_t& size);
  template <class T>
  static std::unique_ptr<TnxBaseVclFieldMapper> DoCreateConverters(
      const TnxVclFieldMapperClass&, TnxFieldDescriptor& field,
      TnxVclFieldConverter& toPlatform, TnxVclFieldConverter& toEngine) {
    auto mapper = T::Create(field);
    mapper->SelectConverters(toPlatform, toEngine);
    return mapper;
  }
  template <class T>
  static void DoGetParamEngineType(TFieldType, int32_t size, int32_t& length,
                                   TnxFieldType& engineType) {
    engineType = T::EngineType;
    length = nxVclParamLength(engineType, T::UnitsFromSize(size));
  }

protected:
  int32_t FUnits;
};

class TnxByteArrayVclFieldMapper : public TnxVariableSizeVclFieldMapper {
  NX_PERSISTENT_CLASS(TnxByteArrayVclFieldMapper, "TnxByteArrayVclFieldMapper")
  static constexpr TnxFieldType EngineType = nxtByteArray;
  static constexpr TFieldType PlatformType = ftBytes;
  using TnxVariableSizeVclFieldMapper::TnxVariableSizeVclFieldMapper;

  static std::unique_ptr<TnxByteArrayVclFieldMapper> Create(TnxFieldDescriptor& field);
  void SelectConverters(TnxVclFieldConverter& toPlatform, TnxVclFieldConverter& toEngine) const;
  static TnxErrorCode EngineToPlatform(const void* self, const void* source, void* dest);
  static TnxErrorCode PlatformToEngine(const void* self, const void* source, void* dest);
};

// Fixed-width text: a pad length above 0 (the field's decimals, at most
// its units) pads reads with blanks and trims them from writes.
class TnxBasePaddingVclFieldMapper : public TnxVariableSizeVclFieldMapper {
public:
  TnxBasePaddingVclFieldMapper(int32_t units, int32_t padLength) noexcept
      : TnxVariableSizeVclFieldMapper(units),
        FPadLength(padLength <= 0 ? 0 : padLength < FUnits ? padLength : FUnits) {}
  int32_t PadLength() const noexcept { return FPadLength; }

protected:
  // Not 16 bits: a null string's units can exceed them.
  int32_t FPadLength;
};

class TnxWideStringVclFieldMapper : public TnxBasePaddingVclFieldMapper {
  NX_PERSISTENT_CLASS(TnxWideStringVclFieldMapper, "TnxWideStringVclFieldMapper")
  static constexpr TnxFieldType EngineType = nxtWideString;
  static constexpr TFieldType PlatformType = ftWideString;
  using TnxBasePaddingVclFieldMapper::TnxBasePaddingVclFieldMapper;

  static std::unique_ptr<TnxWideStringVclFieldMapper> Create(TnxFieldDescriptor& field);
  void SelectConverters(TnxVclFieldConverter& toPlatform, TnxVclFieldConverter& toEngine) const;
  static TnxErrorCode EngineToPlatform(const void* self, const void* source, void* dest);
  static TnxErrorCode PlatformToEngine(const void* self, const void* source, void* dest);
  static TnxErrorCode EngineToPlatformPadded(const void* self, const void* source, void* dest);
  static TnxErrorCode PlatformToEnginePadded(const void* self, const void* source, void* dest);
};

// 8-bit text stored in the code page of the field's locale. With a code
// page the translating converters turn it into the process code page and
// back, while the bound field's Transliterate is set (or no field is
// bound).
class TnxBaseStringVclFieldMapper : public TnxBasePaddingVclFieldMapper {
public:
  TnxBaseStringVclFieldMapper(int32_t units, int32_t padLength, uint32_t codePage) noexcept
      : TnxBasePaddingVclFieldMapper(units, padLength), FCodePage(codePage) {}
  uint32_t CodePage() const noexcept { return FCodePage; }
  void BindField(const bool* transliterate) override { FTransliterate = transliterate; }
  bool Translating() const noexcept { return !FTransliterate || *FTransliterate; }

protected:
  const bool* FTransliterate = nullptr;
  uint32_t FCodePage;
};

#define NX_VCL_STRING_MAPPER(Name, Engine)                                                 \
  class Name : public TnxBaseStringVclFieldMapper {                                       \
    NX_PERSISTENT_CLASS(Name, #Name)                                                      \
    static constexpr TnxFieldType EngineType = Engine;                                    \
    static constexpr TFieldType PlatformType = ftString;                                  \
    using TnxBaseStringVclFieldMapper::TnxBaseStringVclFieldMapper;                       \
                                                                                          \
    static std::unique_ptr<Name> Create(TnxFieldDescriptor& field);                       \
    void SelectConverters(TnxVclFieldConverter& toPlatform,                               \
                          TnxVclFieldConverter& toEngine) const;                          \
    static TnxErrorCode EngineToPlatform(const void* self, const void* source, void* dest); \
    static TnxErrorCode PlatformToEngine(const void* self, const void* source, void* dest); \
    static TnxErrorCode EngineToPlatformPadded(const void* self, const void* source,      \
                                               void* dest);                               \
    static TnxErrorCode PlatformToEnginePadded(const void* self, const void* source,      \
                                               void* dest);                               \
    static TnxErrorCode EngineToPlatformTranslate(const void* self, const void* source,   \
                                                  void* dest);                            \
    static TnxErrorCode PlatformToEngineTranslate(const void* self, const void* source,   \
                                                  void* dest);                            \
    static TnxErrorCode EngineToPlatformTranslatePadded(const void* self,                 \
                                                        const void* source, void* dest);  \
    static TnxErrorCode PlatformToEngineTranslatePadded(const void* self,                 \
                                                        const void* source, void* dest);  \
  };

// Length byte and characters.
NX_VCL_STRING_MAPPER(TnxShortStringVclFieldMapper, nxtShortString)
// Zero-ended characters.
NX_VCL_STRING_MAPPER(TnxNullStringVclFieldMapper, nxtNullString)

// ------------------------------------------------------ class objects

template <class T>
class TnxVclFieldMapperClass::Of final : public TnxClassImpl<T, TnxVclFieldMapperClass> {
public:
  TnxFieldType EngineFieldType() const noexcept override { return T::EngineType; }
  void GetFieldDefInfo(TnxFieldDescriptor& field, TFieldType& dataType,
                       TFieldAttributes& attributes, int32_t& size) const override {
    T::template DoGetFieldDefInfo<T>(field, dataType, attributes, size);
  }
  std::unique_ptr<TnxBaseVclFieldMapper> CreateConverters(
      TnxFieldDescriptor& field, TnxVclFieldConverter& toPlatform,
      TnxVclFieldConverter& toEngine) const override {
    return T::template DoCreateConverters<T>(*this, field, toPlatform, toEngine);
  }
  void GetParamEngineType(TFieldType dataType, int32_t size, int32_t& length,
                          TnxFieldType& engineType) const override {
    T::template DoGetParamEngineType<T>(dataType, size, length, engineType);
  }
  TFieldType GetPlatformFieldType() const noexcept override { return T::PlatformType; }
};

// ------------------------------------------------------------ registries

// The converter classes by engine type (nxtFmtBCD has none) and by
// platform type. Written by the start-up step only, read without a lock.
class TnxVclFieldMapperRegistry {
public:
  const TnxVclFieldMapperClass* ForEngineType(TnxFieldType type) const noexcept {
    return nxIsValidFieldType(type) ? FByEngine[type] : nullptr;
  }
  const TnxVclFieldMapperClass* ForPlatformType(TFieldType type) const noexcept {
    return type < FieldTypeCount ? FByPlatform[type] : nullptr;
  }
  void SetEngineType(TnxFieldType type, const TnxVclFieldMapperClass* cls) noexcept {
    FByEngine[type] = cls;
  }
  void SetPlatformType(TFieldType type, const TnxVclFieldMapperClass* cls) noexcept {
    FByPlatform[type] = cls;
  }
  void Clear() noexcept {
    FByEngine.fill(nullptr);
    FByPlatform.fill(nullptr);
  }

private:
  std::array<const TnxVclFieldMapperClass*, nxFieldTypeCount> FByEngine{};
  std::array<const TnxVclFieldMapperClass*, FieldTypeCount> FByPlatform{};
};

TnxVclFieldMapperRegistry& nxVclFieldMapperRegistry() noexcept;

// Fills both registries; undone by nxUnregisterVclFieldMappers.
void nxRegisterVclFieldMappers();
void nxUnregisterVclFieldMappers() noexcept;

// --------------------------------------------------------- templates

template <class T>
void TnxVariableSizeVclFieldMapper::DoGetFieldDefInfo(TnxFieldDescriptor& field,
                                                      TFieldType& dataType,
                                                      TFieldAttributes& attributes,
                                                      int32_t& size) {
  const auto mapper = T::Create(field);
  dataType = T::PlatformType;
  size = mapper->Units();
  if constexpr (std::is_base_of_v<TnxBasePaddingVclFieldMapper, T>)
    if (mapper->PadLength() > 0) attributes |= FieldAttr(faFixed);
}

}  // namespace nx
