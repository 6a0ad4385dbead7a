// Record and table mapper descriptors: what goes where when the records of
// a table (and of its nested tables) travel into another layout. A table
// mapper descriptor is a tree, one node per table and nested table, each
// with a record mapper descriptor: the field mappings keyed by target
// field name. Descriptors are plain data, streamed to hand them to a
// background task; a descriptor is used by one thread at a time.
//
// Streams are read defensively: counts are checked against the bytes
// left, nesting is bounded, and a damaged stream gives 15498 with nothing
// half built left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "nxllRegisterableEngine.h"
#include "nxllStreams.h"
#include "nxsdFieldMapperDescriptor.h"

namespace nx {

class TnxFieldsDescriptor;
class TnxBaseTableDescriptor;

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRecordMapperDescriptorException,
                            EnxBaseRegisterableDescriptorException)
NX_DECLARE_ENGINE_EXCEPTION(EnxRecordMapperDescriptorException,
                            EnxBaseRecordMapperDescriptorException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTableMapperDescriptorException,
                            EnxBaseRegisterableDescriptorException)
NX_DECLARE_ENGINE_EXCEPTION(EnxTableMapperDescriptorException,
                            EnxBaseTableMapperDescriptorException)

// How deep nested tables may be read from a stream.
inline constexpr int32_t nxMaxMapperNesting = 64;

// ------------------------------------------------------- record mappers

class TnxBaseRecordMapperDescriptor : public TnxBaseRegisterableDescriptor {
  NX_PERSISTENT_CLASS(TnxBaseRecordMapperDescriptor, "TnxBaseRecordMapperDescriptor")
  using TException = EnxBaseRecordMapperDescriptorException;
  using TClass = TnxFactoryClass<TnxBaseRecordMapperDescriptor>;

  TnxBaseRecordMapperDescriptor() = default;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The class name as an identifier, then the block of WriteData.
  void WriteToWriter(TnxWriter& writer, int32_t version) const;
  // 15499 "RecordMapperDescriptor class is not supported: ..." for an
  // unregistered class, 15498 for a damaged block.
  static std::unique_ptr<TnxBaseRecordMapperDescriptor> CreateFromReader(TnxReader& reader);

  virtual void WriteData(TnxWriter& writer, int32_t version) const;
  virtual void ReadData(TnxReader& reader);
};

class TnxRecordMapperDescriptor : public TnxBaseRecordMapperDescriptor {
  NX_PERSISTENT_CLASS(TnxRecordMapperDescriptor, "TnxRecordMapperDescriptor")
  using TException = EnxRecordMapperDescriptorException;

  TnxRecordMapperDescriptor();
  ~TnxRecordMapperDescriptor() override;

  // A second mapping for one target field raises the list's duplicate
  // error; the new mapping is freed.
  TnxFieldMapperDescriptor& AddFieldMapping(std::string_view sourceFieldName,
                                            std::string_view targetFieldName,
                                            TnxDataLossAction action,
                                            const TnxFieldMapperDescriptorClass* cls = nullptr);
  // A mapping for every field name both have, compared as the fields
  // descriptor compares names.
  void MapMatchingNames(const TnxFieldsDescriptor& source, const TnxFieldsDescriptor& target,
                        TnxDataLossAction action);
  // In ascending target name order.
  int32_t GetFieldMappingCount() const noexcept { return FMappings.Count(); }
  TnxFieldMapperDescriptor& GetFieldMapping(int32_t index) const;

  bool ApplyDefaultsToUnmapped() const noexcept { return FApplyDefaultsToUnmapped; }
  void SetApplyDefaultsToUnmapped(bool value) noexcept { FApplyDefaultsToUnmapped = value; }

  void WriteData(TnxWriter& writer, int32_t version) const override;
  void ReadData(TnxReader& reader) override;

private:
  void Clear() noexcept;
  void Add(std::unique_ptr<TnxFieldMapperDescriptor> mapping);

  TStringList FMappings;  // sorted, duplicates refused; owns the objects
  bool FApplyDefaultsToUnmapped = true;
};

// -------------------------------------------------------- table mappers

class TnxBaseTableMapperDescriptor : public TnxBaseRegisterableDescriptor {
  NX_PERSISTENT_CLASS(TnxBaseTableMapperDescriptor, "TnxBaseTableMapperDescriptor")
  using TException = EnxBaseTableMapperDescriptorException;
  using TClass = TnxFactoryClass<TnxBaseTableMapperDescriptor>;

  // Name and MapTo ".".
  TnxBaseTableMapperDescriptor() = default;
  ~TnxBaseTableMapperDescriptor() override;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  TnxBaseTableMapperDescriptor* Parent() const noexcept { return FParent; }
  const std::string& Name() const noexcept { return FName; }
  const std::string& MapTo() const noexcept { return FMapTo; }
  void SetName(std::string_view value) { FName = value; }
  void SetMapTo(std::string_view value) { FMapTo = value; }

  // Frees any previous one first. Without Cls a TnxRecordMapperDescriptor.
  TnxBaseRecordMapperDescriptor& CreateRecordMapper(
      const TnxBaseRecordMapperDescriptor::TClass* cls = nullptr);
  TnxBaseRecordMapperDescriptor* RecordMapper() const noexcept { return FRecordMapper.get(); }

  // 10009 "Duplicated table name: %s" when a nested table of that name
  // (in any letter case) is there. Without Cls this base class.
  TnxBaseTableMapperDescriptor& AddTable(std::string_view name, const TClass* cls = nullptr);
  int32_t IndexOfTable(std::string_view name) const noexcept;
  int32_t TableCount() const noexcept { return int32_t(FTables.size()); }
  TnxBaseTableMapperDescriptor& Table(int32_t index) const { return *FTables.at(size_t(index)); }
  // Frees the record mapper and every nested table.
  void ClearTables() noexcept;

  // A deep copy through a stream.
  std::unique_ptr<TnxBaseTableMapperDescriptor> Clone() const;

  void WriteToWriter(TnxWriter& writer, int32_t version) const;
  // 15499 "TableMapperDescriptor class is not supported: ...", 15498 for a
  // damaged stream.
  static std::unique_ptr<TnxBaseTableMapperDescriptor> CreateFromReader(TnxReader& reader);

  virtual void WriteData(TnxWriter& writer, int32_t version) const;
  void ReadData(TnxReader& reader) { ReadData(reader, 0); }
  // Depth: how many tables enclose this one in the stream being read.
  virtual void ReadData(TnxReader& reader, int32_t depth);

protected:
  static std::unique_ptr<TnxBaseTableMapperDescriptor> CreateFromReader(TnxReader& reader,
                                                                        int32_t depth);

private:
  TnxBaseTableMapperDescriptor* FParent = nullptr;
  std::string FName = ".";
  std::string FMapTo = ".";
  std::vector<std::unique_ptr<TnxBaseTableMapperDescriptor>> FTables;
  std::unique_ptr<TnxBaseRecordMapperDescriptor> FRecordMapper;
};

class TnxTableMapperDescriptor : public TnxBaseTableMapperDescriptor {
  NX_PERSISTENT_CLASS(TnxTableMapperDescriptor, "TnxTableMapperDescriptor")
  using TException = EnxTableMapperDescriptorException;

  TnxTableMapperDescriptor() = default;

  // A record mapper of matching field names, and recursively a nested
  // descriptor for every nested table name both have.
  void MapMatchingNames(const TnxBaseTableDescriptor& source,
                        const TnxBaseTableDescriptor& target, TnxDataLossAction action);

  // The base's data, then a version 1 of its own.
  void WriteData(TnxWriter& writer, int32_t version) const override;
  using TnxBaseTableMapperDescriptor::ReadData;
  void ReadData(TnxReader& reader, int32_t depth) override;
};

// The registrations of both families.
void nxRegisterMapperDescriptors();
void nxUnregisterMapperDescriptors() noexcept;

}  // namespace nx
