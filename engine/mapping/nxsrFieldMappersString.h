// The string and character mappers: text between the three string types
// (through UTF-16 when the two fields' code pages differ, or when a
// multi-byte text must be cut), and the one-character types into every
// scalar and string type.
//
// Three switches, decided once per mapping, choose the converter: best fit
// (cut what does not fit) against checked (10002, nothing written); the
// code-page conversion; and trimming of trailing blanks into a field of
// fixed width. A source string is read only within its field, whatever
// its length byte or terminator says.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "FormatSettings.h"
#include "nxsrFieldMapperRules.h"

namespace nx {

// The instance of the string, character and text mappers: what their
// converters read of the two fields.
class TnxTextFieldMapper : public TnxBaseFieldMapper {
public:
  TnxTextFieldMapper(const TnxFieldDescriptor& sourceField, const TnxFieldDescriptor& targetField);

  static const TnxTextFieldMapper& Of(const void* data) noexcept {
    return *static_cast<const TnxTextFieldMapper*>(data);
  }
  // "Class.To<Type>Convert" or "...ConvertCheck", the action text of an
  // operating-system error.
  void SetRoutine(std::string_view className, bool bestFit);

  TnxFieldType SourceType;
  int32_t SourceLength;
  TnxMapperTarget Target;
  // The fields' storage code pages (0: the field has no locale).
  uint32_t SourceCodePage;
  uint32_t TargetCodePage;
  // The code page a cut of the target text must respect when its
  // characters may take two bytes; 0 otherwise.
  uint32_t CutCodePage = 0;
  bool Trim;
  // Text sources: the source locale's settings, for dates and times.
  const TFormatSettings* SourceSettings = nullptr;
  // Text sources: the code page a text is read in when it is converted
  // first (0: the process's).
  uint32_t TextCodePage = 0;
  // Bytes of the longest character of the code page the converter encodes
  // into (the target's, or the text code page for text sources).
  size_t EncodeCharSize = 1;
  // Between two single-byte code pages: each source byte's target byte.
  std::unique_ptr<std::array<uint8_t, 256>> RecodeTable;
  std::string Action;
};

#define NX_TEXT_FIELD_MAPPER(Name) NX_FIELD_MAPPER_CLASS(Name, TnxTextFieldMapper)

NX_TEXT_FIELD_MAPPER(TnxShortStringToShortStringMapper)
NX_TEXT_FIELD_MAPPER(TnxShortStringToNullStringMapper)
NX_TEXT_FIELD_MAPPER(TnxNullStringToNullStringMapper)
NX_TEXT_FIELD_MAPPER(TnxNullStringToShortStringMapper)
// nxtWideString into nxtShortString and nxtNullString.
NX_TEXT_FIELD_MAPPER(TnxWideStringToAnsiStringMapper)
// nxtShortString and nxtNullString into nxtWideString.
NX_TEXT_FIELD_MAPPER(TnxAnsiStringToWideStringMapper)
NX_TEXT_FIELD_MAPPER(TnxWideStringToWideStringMapper)
// nxtChar and nxtWideChar into the 21 scalar targets.
NX_TEXT_FIELD_MAPPER(TnxCharMapper)
NX_TEXT_FIELD_MAPPER(TnxWideCharMapper)
// nxtByteArray into byte arrays, GUIDs and the three string types.
NX_TEXT_FIELD_MAPPER(TnxByteArrayMapper)

}  // namespace nx
