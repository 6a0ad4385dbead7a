// Field mappers: converters of one field's bytes in a source record into
// one field's bytes in a target record of another type, length or scale.
//
// A converter is a plain routine with a data pointer, chosen once per
// field mapping and then called once per record. Mapper classes are
// registered per (source type, target type) cell of a 31 x 31 registry at
// start-up; FindConverter asks a cell's classes, the last registered
// first, until one offers a converter for the two fields. The registry is
// written only by the start-up and shutdown steps and read without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nxllClasses.h"
#include "nxllMemoryManager.h"
#include "nxllTypes.h"
#include "nxsdTypes.h"

namespace nx {

class TnxFieldDescriptor;
class TnxFieldMapperDescriptor;

// What a converter answers besides 0 (done) and 10002 (the value does not
// fit): the source gives no value, so the target is to be null or get its
// default.
inline constexpr TnxErrorCode nxFieldConvertNoValue = 1;

// (data, source field bytes, target field bytes) -> result code.
using TnxFieldConvertProc = TnxErrorCode (*)(const void* data, const void* source,
                                             void* target);

// A routine and the data it reads: the mapper instance that offered it, or
// the mapper's class object when it needs nothing but the two types.
struct TnxFieldConverter {
  TnxFieldConvertProc Proc = nullptr;
  const void* Data = nullptr;

  bool Assigned() const noexcept { return Proc != nullptr; }
  explicit operator bool() const noexcept { return Assigned(); }
  void Clear() noexcept { *this = {}; }
  TnxErrorCode operator()(const void* source, void* target) const {
    return Proc(Data, source, target);
  }
};

class TnxBaseTableDescriptor;
class TStream;

// A BLOB's number in its table file; 0 stands for no BLOB.
using TnxBlobNr = uint64_t;

// The cursors between which records travel, as the mappers and the mapper
// engines see them: the server cursor implements it. A mapping outside
// cursors passes nothing (then no BLOB mapper and no engine can be made).
// Every operation answers a result code, 0 for success.
class InxFieldMapperCursor {
public:
  // The layout of the cursor's table.
  virtual TnxBaseTableDescriptor& GetTableDescriptor() = 0;
  virtual TnxResult DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, int64_t& length) = 0;
  // Appends Length bytes from Position to Stream.
  virtual TnxResult DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, int64_t position,
                               int64_t length, TStream& stream) = 0;
  virtual TnxResult DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) = 0;
  virtual TnxResult DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, int64_t position,
                                int64_t length, const void* data) = 0;
  virtual TnxResult DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) = 0;
  // A copy of Source's BLOB in this cursor's table; Mode -1 links a linked
  // source BLOB again instead of refusing it.
  virtual TnxResult BlobCopyFrom(InxFieldMapperCursor& source, int32_t sourceFieldNo,
                                 TnxBlobNr sourceBlobNr, int32_t targetFieldNo, int32_t mode,
                                 TnxBlobNr& newBlobNr) = 0;
  virtual TnxResult DoGetAutoIncValue(uint32_t& value) = 0;
  // Inside the caller's transaction, without a table lock.
  virtual TnxResult SetAutoIncValueUnlocked(uint32_t value) = 0;

protected:
  ~InxFieldMapperCursor() = default;
};

class TnxBaseFieldMapper;

// Class object of the mapper classes: the class-level CreateConverter.
class TnxFieldMapperClass : public TnxClass {
public:
  // Empties Converter, then fills it when the class converts between the
  // two fields; answers the instance it made for the pair (the caller owns
  // it and keeps it as long as the converter), or nothing.
  virtual std::unique_ptr<TnxBaseFieldMapper> CreateConverter(
      const TnxFieldDescriptor& sourceField, InxFieldMapperCursor* sourceCursor,
      const TnxFieldDescriptor& targetField, InxFieldMapperCursor* targetCursor,
      const TnxFieldMapperDescriptor* mapperDescriptor, TnxFieldConverter& converter) const = 0;

  template <class T>
  class Of;
};

class TnxBaseFieldMapper : public TnxObject {
public:
  using TnxSelf = TnxBaseFieldMapper;
  using TClass = TnxFieldMapperClass;
  static constexpr std::string_view StaticClassName = "TnxBaseFieldMapper";
  virtual std::string ClassName() const { return std::string(StaticClassName); }

  // The base converts nothing. Descendants hide it with their own; Cls is
  // the class object the registry asked, the data of class-level
  // converters.
  static std::unique_ptr<TnxBaseFieldMapper> CreateConverter(
      const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField,
      InxFieldMapperCursor* sourceCursor, const TnxFieldDescriptor& targetField,
      InxFieldMapperCursor* targetCursor, const TnxFieldMapperDescriptor* mapperDescriptor,
      TnxFieldConverter& converter);

  // Appends T to the cell [Source, Target]; twice registered, twice there.
  template <class T>
  static void Register(TnxFieldType source, TnxFieldType target);

  // The converter between the two fields: the cell's classes are asked
  // from the last registered to the first, and the first that fills
  // Converter answers with its instance (or nothing). Converter stays
  // empty when the pair cannot be mapped; the caller reports 10002.
  static std::unique_ptr<TnxBaseFieldMapper> FindConverter(
      const TnxFieldDescriptor& sourceField, InxFieldMapperCursor* sourceCursor,
      const TnxFieldDescriptor& targetField, InxFieldMapperCursor* targetCursor,
      const TnxFieldMapperDescriptor* mapperDescriptor, TnxFieldConverter& converter);
};

// The 31 x 31 cells of mapper classes, each in registration order.
class TnxFieldMapperRegistry {
public:
  TnxFieldMapperRegistry() = default;
  TnxFieldMapperRegistry(const TnxFieldMapperRegistry&) = delete;
  TnxFieldMapperRegistry& operator=(const TnxFieldMapperRegistry&) = delete;

  void Register(const TnxFieldMapperClass& cls, TnxFieldType source, TnxFieldType target);
  // Removes every entry of Cls from every cell.
  void Unregister(const TnxFieldMapperClass& cls) noexcept;
  // Empty for a type outside the enumeration.
  std::span<const TnxFieldMapperClass* const> Cell(TnxFieldType source,
                                                   TnxFieldType target) const noexcept;
  // The number of cells that hold at least one class.
  int32_t FilledCellCount() const noexcept;
  void Clear() noexcept;

private:
  std::array<std::vector<const TnxFieldMapperClass*>, nxFieldTypeCount * nxFieldTypeCount> FCells;
};

// The process's registry.
TnxFieldMapperRegistry& nxFieldMapperRegistry();

// Declares a mapper class Name derived from Base (a mapper instance class
// with Base's constructors) with its class-level CreateConverter.
#define NX_FIELD_MAPPER_CLASS(Name, Base)                                              \
  class Name : public Base {                                                          \
    NX_PERSISTENT_CLASS(Name, #Name)                                                  \
    using Base::Base;                                                                 \
    static std::unique_ptr<TnxBaseFieldMapper> CreateConverter(                       \
        const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField,        \
        InxFieldMapperCursor* sourceCursor, const TnxFieldDescriptor& targetField,    \
        InxFieldMapperCursor* targetCursor,                                           \
        const TnxFieldMapperDescriptor* descriptor, TnxFieldConverter& converter);    \
  };

template <class T>
class TnxFieldMapperClass::Of final : public TnxClassImpl<T, TnxFieldMapperClass> {
public:
  std::unique_ptr<TnxBaseFieldMapper> CreateConverter(
      const TnxFieldDescriptor& sourceField, InxFieldMapperCursor* sourceCursor,
      const TnxFieldDescriptor& targetField, InxFieldMapperCursor* targetCursor,
      const TnxFieldMapperDescriptor* mapperDescriptor,
      TnxFieldConverter& converter) const override {
    converter.Clear();
    return T::CreateConverter(*this, sourceField, sourceCursor, targetField, targetCursor,
                              mapperDescriptor, converter);
  }
};

template <class T>
void TnxBaseFieldMapper::Register(TnxFieldType source, TnxFieldType target) {
  nxFieldMapperRegistry().Register(nxClassOf<T>(), source, target);
}

}  // namespace nx
