// The BLOB mappers: a BLOB field's record value is only the number of a
// BLOB in its table file, so these read and write content through the
// cursors of the mapping run. BLOB to BLOB copies through the target
// cursor; memo re-encoding and string/BLOB conversions hold the text in
// memory. A BLOB read into a string field is read only as far as the
// target could hold plus one character, so any BLOB maps in bounded
// memory and a checked mapping still sees that it is too long.
//
// An empty source (no BLOB, an empty text) is no value: the converter
// answers 1 (null or default) whatever the data-loss action.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxsrFieldMapper.h"

namespace nx {

// The instance every BLOB mapper makes.
class TnxBlobMapper : public TnxBaseFieldMapper {
  NX_PERSISTENT_CLASS(TnxBlobMapper, "TnxBlobMapper")

  TnxBlobMapper(const TnxFieldDescriptor& sourceField, InxFieldMapperCursor* sourceCursor,
                const TnxFieldDescriptor& targetField, InxFieldMapperCursor* targetCursor);
  ~TnxBlobMapper() override;

  static std::unique_ptr<TnxBaseFieldMapper> CreateConverter(
      const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField,
      InxFieldMapperCursor* sourceCursor, const TnxFieldDescriptor& targetField,
      InxFieldMapperCursor* targetCursor, const TnxFieldMapperDescriptor* descriptor,
      TnxFieldConverter& converter);

  InxFieldMapperCursor* SourceCursor;
  InxFieldMapperCursor* TargetCursor;
  int32_t SourceFieldNo;
  int32_t TargetFieldNo;
  TnxFieldType SourceType;
  TnxFieldType TargetType;
  int32_t SourceLength;
  uint32_t SourceCodePage;
  uint32_t TargetCodePage;
  // BLOB to string: the text read goes into a field of the inner mapper's
  // source type (no more than ReadCap bytes of content).
  int64_t ReadCap = 0;
  std::unique_ptr<TnxFieldDescriptor> TextField;
  std::unique_ptr<TnxBaseFieldMapper> Inner;
  TnxFieldConverter InnerConverter;
  mutable std::vector<uint8_t> Scratch;
};

#define NX_BLOB_MAPPER_CLASS(Name)                                                    \
  class Name : public TnxBlobMapper {                                                 \
    NX_PERSISTENT_CLASS(Name, #Name)                                                  \
    using TnxBlobMapper::TnxBlobMapper;                                               \
  };

NX_BLOB_MAPPER_CLASS(TnxBlobMemoToBlobMemoMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobMemoToBlobWideMemoMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobWideMemoToBlobMemoMapper)
NX_BLOB_MAPPER_CLASS(TnxShortStringToBlobMapper)
NX_BLOB_MAPPER_CLASS(TnxNullStringToBlobMapper)
NX_BLOB_MAPPER_CLASS(TnxWideStringToBlobMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobToShortStringMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobToNullStringMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobToWideStringMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobWideMemoToAnsiStringMapper)
NX_BLOB_MAPPER_CLASS(TnxBlobWideMemoToWideStringMapper)

}  // namespace nx
