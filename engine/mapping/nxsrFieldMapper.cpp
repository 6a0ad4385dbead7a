/*
 * Keeps a grid of mapper class lists, one cell per pair of source and target field type, and picks
 * from it the converter for two concrete fields. Register appends to a cell and FindConverter
 * walks it backwards, so a later class overrides an earlier one for the fields it accepts. The
 * cells hold bare pointers: a class object must stay alive until Unregister or Clear has taken it
 * out.
 */
#include "nxsrFieldMapper.h"

#include <algorithm>

#include "nxsdDataDictionaryField.h"

namespace nx {

namespace {

// Row by source, column by target: with 31 types, source 2 and target 5 give 2 * 31 + 5 = 67.
// Callers check both types first, since a target of 31 would land in the next source's row.
size_t CellIndex(TnxFieldType source, TnxFieldType target) noexcept {
  return static_cast<size_t>(source) * nxFieldTypeCount + target;
}

}  // namespace

void TnxFieldMapperRegistry::Register(const TnxFieldMapperClass& cls, TnxFieldType source,
                                      TnxFieldType target) {
  if (!nxIsValidFieldType(source) || !nxIsValidFieldType(target))
    throw EnxBaseException::CreateByCode(DBIERR_INVALIDFLDTYPE);
  FCells[CellIndex(source, target)].push_back(&cls);
}

void TnxFieldMapperRegistry::Unregister(const TnxFieldMapperClass& cls) noexcept {
  for (auto& cell : FCells) {
    std::erase(cell, &cls);
    if (cell.empty()) cell.shrink_to_fit();
  }
}

std::span<const TnxFieldMapperClass* const> TnxFieldMapperRegistry::Cell(
    TnxFieldType source, TnxFieldType target) const noexcept {
  if (!nxIsValidFieldType(source) || !nxIsValidFieldType(target)) return {};
  // The span looks straight into the cell's vector, so a later change to that cell can leave it
  // dangling.
  return FCells[CellIndex(source, target)];
}

int32_t TnxFieldMapperRegistry::FilledCellCount() const noexcept {
  return static_cast<int32_t>(
      std::count_if(FCells.begin(), FCells.end(), [](const auto& cell) { return !cell.empty(); }));
}

void TnxFieldMapperRegistry::Clear() noexcept {
  for (auto& cell : FCells) std::vector<const TnxFieldMapperClass*>().swap(cell);
}

TnxFieldMapperRegistry& nxFieldMapperRegistry() {
  static TnxFieldMapperRegistry registry;
  return registry;
}

std::unique_ptr<TnxBaseFieldMapper> TnxBaseFieldMapper::CreateConverter(
    const TnxFieldMapperClass&, const TnxFieldDescriptor&, InxFieldMapperCursor*,
    const TnxFieldDescriptor&, InxFieldMapperCursor*, const TnxFieldMapperDescriptor*,
    TnxFieldConverter& converter) {
  converter.Clear();
  return nullptr;
}

std::unique_ptr<TnxBaseFieldMapper> TnxBaseFieldMapper::FindConverter(
    const TnxFieldDescriptor& sourceField, InxFieldMapperCursor* sourceCursor,
    const TnxFieldDescriptor& targetField, InxFieldMapperCursor* targetCursor,
    const TnxFieldMapperDescriptor* mapperDescriptor, TnxFieldConverter& converter) {
  converter.Clear();
  const auto cell = nxFieldMapperRegistry().Cell(sourceField.FieldType(), targetField.FieldType());
  for (auto it = cell.rbegin(); it != cell.rend(); ++it) {
    // An instance made without a converter is dropped here.
    std::unique_ptr<TnxBaseFieldMapper> mapper = (*it)->CreateConverter(
        sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor, converter);
    // The converter decides, not the instance: a class-level converter comes with a null mapper
    // and is still a match.
    if (converter) return mapper;
  }
  converter.Clear();
  return nullptr;
}

}  // namespace nx
